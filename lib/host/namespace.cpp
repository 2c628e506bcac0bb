#include "host/namespace.hpp"

namespace korvo::host {

void take_over_public_names(nb::module_ &into, nb::handle from) {
    if (nb::hasattr(from, "__all__")) {
        nb::object names = from.attr("__all__");
        for (nb::handle name : names)
            nb::setattr(into, name, nb::getattr(from, name));
        return;
    }
    nb::dict names = nb::borrow<nb::dict>(from.attr("__dict__"));
    for (auto [name, value] : names) {
        nb::str text = nb::borrow<nb::str>(name);
        if (text.c_str()[0] != '_')
            nb::setattr(into, name, value);
    }
}

}  // namespace korvo::host
