"""Logger access for the runtime and its plug-ins."""
import logging


def get_logger(name: str) -> logging.Logger:
    return logging.getLogger(name)
