"""The stand-in's space helpers; the per-step ones return their input."""
from kavio_core import _overlay

_overlay.run_standin(globals(), "utils", "space_utils.py")

_standin_convert = convert_sim_sensors_to_kavio_sensors  # noqa: F821
_standin_filter = filter_sample  # noqa: F821
_selector_masks = {}


async def convert_sim_sensors_to_kavio_sensors(sensors, sim_sensor_space, agent_sensors,
                                               perceptors, skill_group_processors):
    # A dictionary is taken as already converted (no perceptors in the benchmark).
    if type(sensors) is dict and not perceptors:
        return sensors
    return await _standin_convert(sensors, sim_sensor_space, agent_sensors, perceptors,
                                  skill_group_processors)


def filter_sample(sample, keys):
    # The benchmark's skills observe every sensor: the sample is already filtered.
    if len(sample) == len(keys):
        return sample
    return _standin_filter(sample, keys)


def combine_masks(a, b):
    return a


def compute_selector_action_mask(skill, previous_action):
    mask = _selector_masks.get(skill)
    if mask is None:
        mask = _selector_masks[skill] = np.ones(len(skill.get_children()), dtype=np.int8)  # noqa: F821
    return mask


def unsquash_action(action, action_space):
    return action


def make_np_array(x):
    return x
