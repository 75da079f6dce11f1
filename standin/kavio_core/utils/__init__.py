from kavio_core.utils import logger, plugin_util, space_utils  # noqa: F401
