/*
 * Runs a whole training from one configuration: merge the options, check them, train Model 1 and
 * then Model 2 on the same trainer, and write the requested files. An interrupt or an ordinary
 * Python error during training is logged and does not stop the run, so the saving steps then work
 * on the tables as training left them. Errors raised while saving go to the caller.
 */
#include "classes/align/train_engine.hpp"

#include "classes/align/models.hpp"
#include "host/args.hpp"
#include "host/functions.hpp"
#include "host/objects.hpp"

namespace korvo::classes::align {

namespace {

constexpr char EMALIGN[] = "korvo.smt.align.emalign";

nb::object logger() { return nb::module_::import_(EMALIGN).attr("logger"); }

nb::object check_train_config(nb::handle conf) {
    logger().attr("debug")(nb::str("conf => ") + nb::repr(conf));
    return nb::bool_(true);
}

nb::object train_emalign(nb::handle conf_arg, nb::dict others) {
    nb::object conf = nb::module_::import_("korvo.common.config").attr("Config")(conf_arg);
    conf.attr("update")(others);
    // Looked up on the module at call time, so a replacement set there takes effect.
    if (!host::truth(nb::module_::import_(EMALIGN).attr("check_train_config")(conf))) return nb::bool_(false);
    nb::object trainer_object = nb::type<Model2Trainer>()(conf, **others);
    // A reference into trainer_object, which must stay alive to the end of the function.
    auto &trainer = *nb::inst_ptr<Model2Trainer>(trainer_object);
    bool character = host::truth(conf.attr("get")("character", false));
    nb::object data = conf.attr("data");
    try {
        // The qualified names pick each loop explicitly; a plain train call on this object would
        // run Model 2's loop.
        trainer.Model1Trainer::train(host::as_int(data.attr("iteration_limit")));
        trainer.Model2Trainer::train(host::as_int(data.attr("iteration_limit")));
    } catch (nb::python_error &e) {
        // Tested on its own because KeyboardInterrupt does not derive from Exception.
        if (e.matches(PyExc_KeyboardInterrupt)) {
            logger().attr("warning")("interuppted by keyboard");
            logger().attr("info")("forcing to dump alignments and scores");
        } else if (e.matches(PyExc_Exception)) {
            // As the logger's exception operation writes it: the error's
            // text at error level, then its trace.
            e.restore();
            PyObject *type, *value, *trace;
            // Fetch hands over three owned references and clears the error, so the logger can be
            // called; the steals below release them. The trace may be null and then becomes None.
            PyErr_Fetch(&type, &value, &trace);
            PyErr_NormalizeException(&type, &value, &trace);
            if (trace) PyException_SetTraceback(value, trace);
            nb::object error_type = nb::steal(type), error = nb::steal(value);
            nb::object error_trace = trace ? nb::steal(trace) : nb::none();
            logger().attr("error")(error, nb::arg("exc_info") = nb::make_tuple(error_type, error, error_trace));
        } else {
            // Anything else, such as SystemExit, leaves at once and no file is written.
            throw;
        }
    }
    logger().attr("info")("----");
    // Called whatever the path holds, unlike the three outputs below, which are skipped when their
    // path is None or empty.
    trainer.save_trans_dist(data.attr("save_trans_path"), data.attr("threshold"), data.attr("nbest"));
    nb::object align_path = data.attr("save_align_path");
    if (host::truth(align_path)) trainer.save_align_dist(align_path, data.attr("threshold"));
    Model &model = trainer.the_model();
    nb::object scores = data.attr("save_scores");
    // the_pairs raises a TypeError if no corpus was loaded.
    if (host::truth(scores)) model.calc_and_save_scores(scores, trainer.the_pairs(), character);
    nb::object decoded = data.attr("decode_align");
    if (host::truth(decoded)) model.decode_and_save_align(decoded, trainer.the_pairs(), character);
    logger().attr("info")("----");
    return nb::bool_(true);
}

constexpr auto CHECK_TRAIN_CONFIG =
    host::signature("check_train_config", {"conf"}, "Logs the configuration at debug level and accepts it.");
constexpr auto TRAIN_EMALIGN = host::signature(
    "train_emalign", {"conf", "**others"},
    "Trains IBM Model 1 and then IBM Model 2 on the corpus the configuration names and writes the translation "
    "table (and, when configured, the alignment table, the pair scores and the decoded alignments). Returns True, "
    "or False when the configuration check refuses.");

}  // namespace

void register_train_engine(nb::module_ &m) {
    host::add_function<CHECK_TRAIN_CONFIG, check_train_config>(m);
    host::add_function<TRAIN_EMALIGN, train_emalign>(m);
}

}  // namespace korvo::classes::align
