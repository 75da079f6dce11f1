"""A rover on a straight 1-D track that must reach a goal and park there.

The simulator speaks the agent's language: each step it hands out the sensor
dictionary ("offset" = goal - position, "velocity") and a 3-entry action mask
for the cruise gears (back / coast / forward) that forbids pushing into a
wall.  It accepts either a gear (an integer, from the discrete cruise skill)
or a force (a one-element array, from the continuous dock skill).
"""
import numpy as np

DT = 0.1              # s per step
TRACK = 10.0          # m, walls at 0 and TRACK
WALL_MARGIN = 0.3     # m: closer than this, the sim forbids gears towards the wall
GEAR_ACCEL = 1.0      # m/s^2 per gear step (gear 0: -1, 1: 0, 2: +1)
MAX_FORCE = 0.5       # m/s^2, bound of the dock force
MOTOR_SPEED = 3.0     # m/s, the motor cannot go faster
DRAG = 0.05           # 1/s
PARK_DIST = 0.2       # m
PARK_SPEED = 0.2      # m/s


def reward(offset, velocity, bumped):
    """Distance costs, every parked step pays, hitting a wall costs."""
    parked = abs(offset) < PARK_DIST and abs(velocity) < PARK_SPEED
    return -0.1 * abs(offset) + (1.0 if parked else 0.0) - (1.0 if bumped else 0.0)


class RoverSim:
    def __init__(self, seed=0):
        self.rng = np.random.default_rng(seed)
        self.x = self.v = self.goal = 0.0
        self.bumps = 0  # wall hits since construction

    def reset(self):
        """Start an episode somewhere on the track, at least 3 m from the goal."""
        self.goal = float(self.rng.uniform(1.0, TRACK - 1.0))
        while True:
            self.x = float(self.rng.uniform(WALL_MARGIN, TRACK - WALL_MARGIN))
            if abs(self.goal - self.x) >= 3.0:
                break
        self.v = float(self.rng.uniform(-0.5, 0.5))
        return self.observe()

    def state(self):
        return self.x, self.v, self.goal

    def set_state(self, x, v, goal):
        self.x, self.v, self.goal = float(x), float(v), float(goal)
        return self.observe()

    def observe(self):
        sensors = {"offset": np.array([self.goal - self.x], np.float32),
                   "velocity": np.array([self.v], np.float32)}
        mask = np.array([self.x > WALL_MARGIN, True, self.x < TRACK - WALL_MARGIN], np.int8)
        return sensors, mask

    def step(self, action):
        """Apply a gear (int) or a force (1-element array); returns
        (sensors, mask, reward)."""
        if np.ndim(action) == 0:
            accel = (int(action) - 1) * GEAR_ACCEL
        else:
            accel = float(np.clip(np.asarray(action, np.float64).reshape(-1)[0], -MAX_FORCE, MAX_FORCE))
        self.v = float(np.clip(self.v + (accel - DRAG * self.v) * DT, -MOTOR_SPEED, MOTOR_SPEED))
        self.x += self.v * DT
        bumped = not 0.0 <= self.x <= TRACK
        if bumped:
            self.bumps += 1
            self.x = min(max(self.x, 0.0), TRACK)
            self.v = 0.0
        sensors, mask = self.observe()
        return sensors, mask, reward(self.goal - self.x, self.v, bumped)


def random_action(rng, mask):
    """The baseline: a random skill each step, then a random action of it
    (a gear the sim allows, or a force)."""
    if rng.random() < 0.5:
        return int(rng.choice(np.flatnonzero(mask)))
    return np.array([rng.uniform(-MAX_FORCE, MAX_FORCE)], np.float32)
