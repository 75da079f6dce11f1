"""Network manager: the runtime's door to the simulator and to remote
skills, perceptors and controllers.

Here every manager is in-process.  A "remote" object is a proxy around a
local instance of the class the URL names; the managers and proxies record
every call so that callers can be checked, and can be told to fail.
"""
import asyncio
import inspect
import itertools

from kavio_core.networking import network_util


def _check_failure(owner, fail_on, method):
    if method in fail_on:
        raise RuntimeError(f"{owner}: {method} failed")


class RemoteProxy:
    """Stands for a remote object: every callable attribute of the local
    target is offered as a coroutine function; calls are recorded in
    ``calls`` as (method, args, kwargs).  Methods named in ``fail_on`` raise
    RuntimeError when awaited."""

    def __init__(self, target, client_id):
        self.__dict__.update(_target=target, client_id=client_id, calls=[], fail_on=set())

    @property
    def target(self):
        return self._target

    def __getattr__(self, name):
        attr = getattr(self._target, name)
        if not callable(attr):
            return attr

        async def remote_call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            _check_failure(self.client_id, self.fail_on, name)
            result = attr(*args, **kwargs)
            if inspect.isawaitable(result):
                result = await result
            return result

        return remote_call

    def __repr__(self):
        return f"RemoteProxy({self.client_id}, {type(self._target).__name__})"


class InProcessMgr:
    """One manager (simulator, remote skill, perceptor or controller).

    ``calls``: list of (method, args, kwargs) in call order.
    ``fail_on``: names of methods that raise RuntimeError when awaited
    (the call is still recorded).
    ``clients``: client id -> RemoteProxy for every object created.
    """

    def __init__(self, name):
        self.name = name
        self.calls = []
        self.fail_on = set()
        self.clients = {}
        self.stopped = False
        self._ids = itertools.count(1)

    def _enter(self, method, args, kwargs):
        self.calls.append((method, args, kwargs))
        _check_failure(f"{self.name} manager", self.fail_on, method)

    async def create_with_client(self, env_init, version=None):
        self._enter("create_with_client", (), {"env_init": env_init, "version": version})
        cls = network_util.resolve_kavio_url(env_init)
        client_id = f"{self.name}-{next(self._ids)}"
        proxy = RemoteProxy(cls(), client_id)
        self.clients[client_id] = proxy
        return client_id, proxy

    async def stop_all(self):
        self._enter("stop_all", (), {})
        self.stopped = True

    def __repr__(self):
        return f"InProcessMgr({self.name!r}, clients={len(self.clients)})"


class NetworkMgr:
    def __init__(self, config=None):
        self.config = config
        self.sim_mgr = InProcessMgr("sim")
        self.remote_skill_mgr = InProcessMgr("remote_skill")
        self.remote_perceptor_mgr = InProcessMgr("remote_perceptor")
        self.remote_controller_mgr = InProcessMgr("remote_controller")
        self.watchdogs_stopped = 0

    def _call_method(self, attr, *args, **kwargs):
        """Carry out one manager call; a coroutine result is run to completion
        on a private event loop (so this fails inside a running loop)."""
        result = attr(*args, **kwargs)
        if not inspect.iscoroutine(result):
            return result
        loop = asyncio.new_event_loop()
        try:
            return loop.run_until_complete(result)
        except RuntimeError:
            result.close()
            raise
        finally:
            loop.close()

    def call_sim_mgr(self, method, *args, **kwargs):
        return self._call_method(getattr(self.sim_mgr, method), *args, **kwargs)

    def call_remote_skill_mgr(self, method, *args, **kwargs):
        return self._call_method(getattr(self.remote_skill_mgr, method), *args, **kwargs)

    def call_remote_perceptor_mgr(self, method, *args, **kwargs):
        return self._call_method(getattr(self.remote_perceptor_mgr, method), *args, **kwargs)

    def call_remote_controller_mgr(self, method, *args, **kwargs):
        return self._call_method(getattr(self.remote_controller_mgr, method), *args, **kwargs)

    def stop_all(self):
        self.call_sim_mgr("stop_all")
        self.call_remote_skill_mgr("stop_all")
        self.call_remote_perceptor_mgr("stop_all")
        self.call_remote_controller_mgr("stop_all")

    def stop_watchdogs(self):
        self.watchdogs_stopped += 1
