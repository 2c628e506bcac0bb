"""korvo: statistical machine translation and parallel-corpus preparation."""
from korvo.common.logging import getColorLogger as _getColorLogger

# The package logger. Module loggers below it find its colourising handler
# and get none of their own, so each line is printed once.
logger = _getColorLogger("korvo")
