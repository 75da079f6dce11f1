"""The coroutine bridge seen from Python: C++ coroutine bodies must behave like
native coroutines under asyncio and when driven by hand (send/throw/close),
and must delegate to whatever they await exactly as Python's `await` does."""
import asyncio
import collections.abc
import gc
import inspect
import sys
import traceback
import types
import warnings
import weakref

import pytest


# --- helpers -----------------------------------------------------------------

async def value_after_sleep(value):
    await asyncio.sleep(0)
    return value


async def raise_(exc):
    raise exc


def finish(coro, sent=None):
    """Sends `sent` and returns the value the coroutine finished with."""
    with pytest.raises(StopIteration) as stop:
        coro.send(sent)
    return stop.value.value


def finish_throw(coro, exc):
    """Throws `exc` and returns the value the coroutine finished with."""
    with pytest.raises(StopIteration) as stop:
        coro.throw(exc)
    return stop.value.value


class Script:
    """Awaitable whose iterator yields the given objects in turn, records what
    is sent back for each, and returns `result`."""

    def __init__(self, *yields, result=None):
        self.yields = yields
        self.result = result
        self.received = []

    def __await__(self):
        for y in self.yields:
            self.received.append((yield y))
        return self.result


class Recorder:
    """Awaitable iterator that logs every call forwarded to it. On throw() it
    re-raises (`raise`), yields "recovered" (`yield`) or returns "returned"
    (`return`)."""

    def __init__(self, on_throw="raise"):
        self.on_throw = on_throw
        self.calls = []

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        self.calls.append(("next",))
        return "tick"

    def send(self, value):
        self.calls.append(("send", value))
        return "tick"

    def throw(self, exc):
        self.calls.append(("throw", exc))
        if self.on_throw == "yield":
            return "recovered"
        if self.on_throw == "return":
            raise StopIteration("returned")
        raise exc

    def close(self):
        self.calls.append(("close",))


class Bare:
    """Awaitable iterator with neither throw() nor close()."""

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "tick"


class Payload:
    """Something a suspended frame holds; may point back at the coroutine."""


# Ways of wrapping an awaitable in bridge coroutines, alone or mixed with
# Python ones; each must be transparent.
def python_await(aw):
    async def middle():
        return await aw
    return middle()


CHAINS = {
    "bridge": lambda bp, aw: bp.await_one(aw),
    "bridge-bridge": lambda bp, aw: bp.await_one(bp.await_one(aw)),
    "bridge-python-bridge": lambda bp, aw: bp.await_one(python_await(bp.await_one(aw))),
    "python-bridge-python": lambda bp, aw: python_await(bp.await_one(python_await(aw))),
    "await_all": lambda bp, aw: bp.await_all([bp.give(None), aw]),
    "deep": lambda bp, aw: _deep(bp, aw, 60),
    # Bodies awaited directly by bodies, with no coroutine object between them.
    "nested": lambda bp, aw: bp.nested(aw, 3),
    "nested-python-nested": lambda bp, aw: bp.nested(python_await(bp.nested(aw, 2)), 2),
}


def _deep(bp, aw, depth):
    for i in range(depth):
        aw = bp.await_one(aw) if i % 3 else python_await(aw)
    return aw


def innermost_result(chain_name, out):
    """The innermost awaitable's result within what a chain returned."""
    if chain_name == "await_all":
        assert out[0] is None
        return out[1]
    return out


chains = pytest.mark.parametrize("chain", CHAINS)


# --- acceptance by asyncio -----------------------------------------------------

def test_recognised_as_coroutine(bp):
    for coro in (bp.give(1), bp.await_one(None), bp.hold(None, None)):
        assert asyncio.iscoroutine(coro)
        assert isinstance(coro, collections.abc.Coroutine)
        assert inspect.isawaitable(coro)
        coro.close()
    coro = bp.give(1)
    assert (coro.__name__, coro.__qualname__) == ("give", "give")
    assert repr(coro).startswith("<coroutine object give at 0x")
    coro.close()


def test_asyncio_run_and_create_task(bp):
    async def main():
        task = asyncio.get_running_loop().create_task(bp.await_one(value_after_sleep("t")))
        direct = await bp.await_one(value_after_sleep("d"))
        return direct, await task

    assert asyncio.run(bp.give("r")) == "r"
    assert asyncio.run(main()) == ("d", "t")


def test_gather_mixes_results_and_exceptions(bp):
    boom = KeyError("boom")

    async def main():
        return await asyncio.gather(
            bp.await_one(value_after_sleep(1)), bp.give((2, 3)), bp.fail(boom),
            bp.await_all([value_after_sleep(4), bp.give(5)]), return_exceptions=True)

    results = asyncio.run(main())
    assert results[:2] == [1, (2, 3)]
    assert results[2] is boom
    assert results[3] == [4, 5]


def test_wait_for(bp):
    async def main():
        loop = asyncio.get_running_loop()
        ok = await asyncio.wait_for(bp.await_one(value_after_sleep("in time")), 5)
        fut = loop.create_future()
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(bp.await_one(fut), 0.01)
        return ok, fut.cancelled()

    assert asyncio.run(main()) == ("in time", True)


# --- delegation ------------------------------------------------------------------

@chains
def test_delegates_to_future_resolved_later(bp, chain):
    async def main():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        loop.call_later(0.001, fut.set_result, ("x", 1))
        return await CHAINS[chain](bp, fut)

    assert innermost_result(chain, asyncio.run(main())) == ("x", 1)


@chains
def test_yielded_values_and_sent_values_pass_unchanged(bp, chain):
    first, second, result = object(), object(), object()
    script = Script(first, second, result=result)
    coro = CHAINS[chain](bp, script)
    assert coro.send(None) is first
    assert coro.send("a") is second
    assert innermost_result(chain, finish(coro, "b")) is result
    assert script.received == ["a", "b"]


def test_delegates_to_generator_based_coroutine(bp):
    sentinel = object()

    @types.coroutine
    def legacy():
        got = yield sentinel
        return ("legacy", got)

    coro = bp.await_one(legacy())
    assert coro.send(None) is sentinel
    assert finish(coro, 7) == ("legacy", 7)
    assert asyncio.run(bp.await_one(asyncio.sleep(0, "slept"))) == "slept"


class AwaitGivesInt:
    def __await__(self):
        return 1


class AwaitGivesCoroutine:
    def __await__(self):
        return value_after_sleep(1)


@types.coroutine
def legacy_coroutine():
    yield


class AwaitGivesLegacyCoroutine:
    def __await__(self):
        return legacy_coroutine()


@pytest.mark.filterwarnings("ignore:coroutine 'value_after_sleep' was never awaited")
@pytest.mark.parametrize(
    "make", [lambda: 5, object, AwaitGivesInt, AwaitGivesCoroutine, AwaitGivesLegacyCoroutine],
    ids=["int", "object", "__await__ gives int", "__await__ gives coroutine",
         "__await__ gives generator coroutine"])
def test_not_awaitable_fails_like_await(bp, make):
    async def native(aw):
        return await aw

    with pytest.raises(TypeError) as expected:
        native(make()).send(None)
    with pytest.raises(TypeError) as got:
        bp.await_one(make()).send(None)
    assert str(got.value) == str(expected.value)


def test_send_and_close_forwarded_to_inner(bp):
    rec = Recorder()
    coro = bp.await_one(rec)
    assert coro.send(None) == "tick"
    assert coro.send(41) == "tick"
    assert coro.cr_await is rec and coro.cr_suspended
    coro.close()
    assert rec.calls == [("next",), ("send", 41), ("close",)]
    assert not coro.cr_suspended


def test_nested_bodies_forward_to_the_innermost_awaitable(bp):
    rec = Recorder()
    coro = bp.nested(rec, 4)
    assert coro.send(None) == "tick" and coro.cr_await is rec
    assert coro.send(5) == "tick"
    coro.close()
    assert rec.calls == [("next",), ("send", 5), ("close",)]
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    # An exception from the innermost awaitable passes up through every body.
    exc = KeyError("deep")
    with pytest.raises(KeyError) as ei:
        asyncio.run(bp.nested(raise_(exc), 5))
    assert ei.value is exc


@pytest.mark.parametrize("on_throw, outcome", [
    ("raise", "raises"), ("yield", "recovered"), ("return", "returned")])
@pytest.mark.parametrize("wrap", ["bridge", "nested"])
def test_throw_forwarded_to_inner(bp, on_throw, outcome, wrap):
    rec = Recorder(on_throw)
    coro = bp.await_one(bp.await_one(rec)) if wrap == "bridge" else bp.nested(rec, 2)
    coro.send(None)
    exc = ValueError("into the inner awaitable")
    if outcome == "raises":
        with pytest.raises(ValueError) as ei:
            coro.throw(exc)
        assert ei.value is exc
    elif outcome == "recovered":
        assert coro.throw(exc) == "recovered"
    else:
        assert finish_throw(coro, exc) == "returned"
    assert rec.calls == [("next",), ("throw", exc)]


def test_throw_into_inner_without_throw_raises_at_suspension(bp):
    coro = bp.catch_ordinary(Bare(), "fallback")
    assert coro.send(None) == "tick"
    assert finish_throw(coro, ValueError("x")) == "fallback"
    coro = bp.await_one(Bare())
    coro.send(None)
    exc = ValueError("y")
    with pytest.raises(ValueError) as ei:
        coro.throw(exc)
    assert ei.value is exc
    coro.close()  # no close() on the inner iterator: nothing to forward


def test_deprecated_throw_signature(bp):
    coro = bp.catch_ordinary(Recorder(), "fallback")
    coro.send(None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(StopIteration) as stop:
            coro.throw(KeyError, "k")
    assert stop.value.value == "fallback"
    fresh = bp.await_one(Recorder())
    with pytest.raises(TypeError, match="deriving from BaseException"):
        fresh.throw(42)
    fresh.close()


# --- results and exceptions ------------------------------------------------------

@pytest.mark.parametrize("value", [(1, 2), (), ((),), (None,), None, [1, 2]],
                         ids=repr)
def test_results_are_not_unpacked(bp, value):
    assert finish(bp.give(value)) is value
    with pytest.raises(StopIteration) as stop:
        next(bp.await_one(bp.give(value)))
    assert stop.value.value is value
    assert asyncio.run(bp.await_one(value_after_sleep(value))) is value


RAISERS = {
    "python coroutine": lambda bp, exc: raise_(exc),
    "bridge body": lambda bp, exc: bp.fail(exc),
    "future": lambda bp, exc: _failed_future(exc),
    "nested": lambda bp, exc: bp.await_one(python_await(bp.await_one(raise_(exc)))),
}


def _failed_future(exc):
    fut = asyncio.get_running_loop().create_future()
    fut.set_exception(exc)
    return fut


@pytest.mark.parametrize("raiser", RAISERS)
def test_exception_identity_and_traceback(bp, raiser):
    exc = LookupError("original")

    async def main():
        return await bp.await_one(RAISERS[raiser](bp, exc))

    with pytest.raises(LookupError) as ei:
        asyncio.run(main())
    assert ei.value is exc
    assert ei.value.__traceback__ is not None
    frames = [f.name for f in traceback.extract_tb(ei.value.__traceback__)]
    assert "main" in frames
    if raiser in ("python coroutine", "nested"):
        assert frames[-1] == "raise_"


def test_wrap_error_sets_cause(bp):
    exc = ValueError("low level")

    async def main():
        return await bp.wrap_error(raise_(exc), "high level")

    with pytest.raises(RuntimeError, match="^high level$") as ei:
        asyncio.run(main())
    assert ei.value.__cause__ is exc
    assert asyncio.run(bp.wrap_error(value_after_sleep(3), "unused")) == 3


ORDINARY = [ValueError, LookupError, TimeoutError, RuntimeError,
            type("Custom", (Exception,), {})]
NOT_ORDINARY = [asyncio.CancelledError, KeyboardInterrupt, SystemExit, GeneratorExit]


@pytest.mark.parametrize("exc_type", ORDINARY + NOT_ORDINARY, ids=lambda t: t.__name__)
@pytest.mark.parametrize("route", ["raised inside", "thrown in"])
def test_only_ordinary_exceptions_are_caught(bp, exc_type, route):
    exc = exc_type()
    if route == "raised inside":
        coros = [bp.catch_ordinary(raise_(exc), "fallback"),
                 bp.wrap_error(bp.fail(exc), "wrapped")]
        run = lambda c: c.send(None)
    else:
        coros = [bp.catch_ordinary(Recorder(), "fallback"),
                 bp.wrap_error(Recorder(), "wrapped")]
        for c in coros:
            c.send(None)
        run = lambda c: c.throw(exc)
    catching, wrapping = coros
    if isinstance(exc, Exception):
        with pytest.raises(StopIteration) as stop:
            run(catching)
        assert stop.value.value == "fallback"
        with pytest.raises(RuntimeError, match="wrapped") as ei:
            run(wrapping)
        assert ei.value.__cause__ is exc
    else:
        for c in coros:
            with pytest.raises(BaseException) as ei:
                run(c)
            assert ei.value is exc


def test_stop_iteration_in_body_becomes_runtime_error(bp):
    stop = StopIteration("leaked")
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as ei:
        bp.fail(stop).send(None)
    assert ei.value.__cause__ is stop
    # and when the StopIteration comes out of an awaited bridge body
    coro = bp.catch_ordinary(bp.fail(StopIteration()), "caught")
    assert finish(coro) == "caught"


def test_body_errors_before_awaiting(bp):
    # the body cannot even start awaiting: the error comes from the first send
    coro = bp.repeat(lambda: 1, 1)
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        coro.send(None)
    with pytest.raises(TypeError, match="not callable"):
        bp.repeat(None, 1).send(None)


# --- lifecycle -----------------------------------------------------------------

def completed(bp):
    coro = bp.give(1)
    finish(coro)
    return coro


def closed_midway(bp):
    coro = bp.await_one(Recorder())
    coro.send(None)
    coro.close()
    return coro


def failed(bp):
    coro = bp.fail(ValueError())
    with pytest.raises(ValueError):
        coro.send(None)
    return coro


@pytest.mark.parametrize("make", [completed, closed_midway, failed])
def test_reuse_after_end_raises(bp, make):
    coro = make(bp)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        next(coro)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.throw(ValueError("late"))
    assert coro.close() is None  # closing again is harmless


def test_awaiting_twice_raises(bp):
    async def main():
        coro = bp.give(1)
        await coro
        await coro

    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        asyncio.run(main())


def test_first_send_must_be_none(bp):
    coro = bp.give(1)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    assert finish(coro) == 1


def test_never_awaited_warns(bp):
    with pytest.warns(RuntimeWarning, match="coroutine 'await_one' was never awaited"):
        coro = bp.await_one(None)
        del coro
        gc.collect()


@pytest.mark.parametrize("end", ["close", "throw"])
def test_ended_before_start_does_not_warn(bp, end):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        coro = bp.await_one(Recorder())
        if end == "close":
            coro.close()
        else:
            exc = KeyError("k")
            with pytest.raises(KeyError) as ei:
                coro.throw(exc)
            assert ei.value is exc
        del coro
        gc.collect()


def test_close_midway_closes_the_whole_chain(bp):
    log = []

    async def innermost():
        try:
            await Recorder()
        finally:
            log.append("innermost finally")

    rec = Recorder()
    coro = bp.await_all([bp.await_one(python_await(bp.await_one(innermost()))), rec])
    assert coro.send(None) == "tick"
    coro.close()
    assert log == ["innermost finally"]
    assert rec.calls == []  # never reached


def test_dropping_a_suspended_coroutine_closes_inner(bp):
    rec = Recorder()
    coro = bp.hold(Payload(), rec)
    coro.send(None)
    del coro
    assert rec.calls == [("next",), ("close",)]


def test_inner_close_error(bp, monkeypatch):
    class FailingClose(Recorder):
        def close(self):
            raise ValueError("close failed")

    coro = bp.await_one(FailingClose())
    coro.send(None)
    with pytest.raises(ValueError, match="close failed"):
        coro.close()

    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    coro = bp.await_one(FailingClose())
    coro.send(None)
    del coro
    (report,) = reports
    assert isinstance(report.exc_value, ValueError)
    # the hook keeps the coroutine alive: it must stay known to the collector
    assert report.object.__qualname__ == "await_one"
    assert gc.is_tracked(report.object)


def test_throw_generator_exit_closes_inner(bp):
    rec = Recorder()
    coro = bp.await_one(rec)
    coro.send(None)
    exc = GeneratorExit()
    with pytest.raises(GeneratorExit) as ei:
        coro.throw(exc)
    assert ei.value is exc
    assert rec.calls == [("next",), ("close",)]


class Reentrant(Recorder):
    """Calls back into the coroutine that awaits it (`self.outer`) from inside
    next() or close(), recording what that call raised."""

    def __init__(self, where, how):
        super().__init__()
        self.where, self.how, self.outer, self.error = where, how, None, None

    def _reenter(self):
        try:
            {"send": lambda: self.outer.send(None),
             "throw": lambda: self.outer.throw(KeyError()),
             "close": self.outer.close}[self.how]()
        except BaseException as e:  # noqa: B036 - recorded for the test
            self.error = e

    def __next__(self):
        if self.where == "next":
            self._reenter()
        return super().__next__()

    def close(self):
        if self.where == "close":
            self._reenter()
        super().close()


@pytest.mark.parametrize("how", ["send", "throw", "close"])
@pytest.mark.parametrize("where", ["next", "close"])
def test_reentry_while_executing_is_refused(bp, where, how):
    inner = Reentrant(where, how)
    coro = bp.await_all([inner, inner])
    inner.outer = coro
    assert coro.send(None) == "tick"
    coro.close()
    assert isinstance(inner.error, ValueError)
    assert str(inner.error) == "coroutine already executing"


# --- cancellation ----------------------------------------------------------------

CANCEL_CHAINS = dict(CHAINS, catch_ordinary=lambda bp, aw: bp.catch_ordinary(aw, "fallback"),
                     wrap_error=lambda bp, aw: bp.wrap_error(aw, "wrapped"))


@pytest.mark.parametrize("chain", CANCEL_CHAINS)
def test_cancellation_reaches_inner_future_and_comes_back(bp, chain):
    async def main():
        fut = asyncio.get_running_loop().create_future()
        task = asyncio.ensure_future(CANCEL_CHAINS[chain](bp, fut))
        await asyncio.sleep(0)
        assert not task.done()
        task.cancel("stop now")
        with pytest.raises(asyncio.CancelledError) as ei:
            await task
        return fut.cancelled(), task.cancelled(), ei.value.args

    assert asyncio.run(main()) == (True, True, ("stop now",))


def test_cancellation_is_thrown_into_inner_coroutine(bp):
    seen = []

    async def inner():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError as e:
            seen.append(e)
            raise

    async def main():
        task = asyncio.ensure_future(bp.await_one(python_await(bp.await_one(inner()))))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert asyncio.run(main()) is True
    assert len(seen) == 1


# --- arguments ------------------------------------------------------------------

@pytest.mark.parametrize("name, signature", [
    ("keywords", "(a, b=None, c=False)"),
    ("await_one", "(aw)"),
    ("catch_ordinary", "(aw, fallback)"),
])
def test_text_signatures(bp, name, signature):
    fn = getattr(bp, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__name__ == name


def test_keyword_parsing(bp):
    assert inspect.signature(bp.keywords).parameters["c"].default is False
    assert bp.keywords.__doc__ == "Keyword parsing."
    assert bp.keywords(1) == (1, None, False)
    assert bp.keywords(c=[0], a=1) == (1, None, True)
    assert bp.keywords(1, "b", 0) == (1, "b", False)


@pytest.mark.parametrize("name, args, kwargs, message", [
    ("keywords", (), {}, "keywords() missing 1 required positional argument: 'a'"),
    ("keywords", (1, 2, 3, 4), {},
     "keywords() takes from 1 to 3 positional arguments but 4 were given"),
    ("keywords", (1,), {"d": 1}, "keywords() got an unexpected keyword argument 'd'"),
    ("keywords", (1,), {"a": 2}, "keywords() got multiple values for argument 'a'"),
    ("hold", (), {}, "hold() missing 2 required positional arguments: 'payload' and 'aw'"),
    ("give", (1, 2), {}, "give() takes 1 positional argument but 2 were given"),
])
def test_keyword_parsing_errors(bp, name, args, kwargs, message):
    with pytest.raises(TypeError) as ei:
        getattr(bp, name)(*args, **kwargs)
    assert str(ei.value) == message


class Config(dict):
    pass


@pytest.mark.parametrize("value, got", [(Config(), "Config"), ([], "list"), (None, "NoneType")])
def test_strict_type_check(bp, value, got):
    assert bp.exact_dict({"a": 1}) is None
    with pytest.raises(TypeError) as ei:
        bp.exact_dict(value)
    assert str(ei.value) == f"Argument 'config' has incorrect type (expected dict, got {got})"


# --- the garbage collector ---------------------------------------------------------

def suspended_in_cycle(bp, kind):
    """A suspended coroutine whose frame holds a Payload that points back at the
    coroutine; returns a weak reference to the payload."""
    payload = Payload()
    if kind == "parameter":
        coro = bp.hold(payload, Recorder())
    elif kind == "nested":
        coro = bp.nested(Recorder(), 3, payload)  # held by the locals of nested bodies
    else:
        box = [payload]  # the frame's local is the only reference once popped
        coro = bp.hold_local(box.pop, Recorder())
    payload.coro = coro
    assert coro.send(None) == "tick"
    return weakref.ref(payload)


@pytest.mark.parametrize("kind", ["parameter", "local", "nested"])
def test_cycle_through_suspended_frame_is_collected(bp, kind):
    gc.collect()
    ref = suspended_in_cycle(bp, kind)
    assert ref() is not None
    gc.collect()
    assert ref() is None


def test_collection_while_a_chain_runs(bp):
    async def collect_inside():
        refs = [suspended_in_cycle(bp, "parameter") for _ in range(3)]
        gc.collect()
        await asyncio.sleep(0)
        return [r() for r in refs]

    chain = bp.await_one(python_await(bp.hold(Payload(), bp.await_one(collect_inside()))))
    payload, result = asyncio.run(chain)
    assert isinstance(payload, Payload) and result == [None, None, None]


OPERATIONS_OF_A_LATER_MODULE = """
import sys
sys.path[:0] = [{probe!r}, {standin!r}]
import _bridge_probe as bp
assert "kavio_inference.tilmar" not in sys.modules
assert not bp.operation_found("tilmar", "_execute")
assert not bp.operation_found("tilmar", "_execute")  # a miss, remembered
import kavio_inference.tilmar
assert bp.operation_found("tilmar", "_execute")
assert not bp.operation_found("tilmar", "no_such_operation")
"""


def test_a_module_loaded_after_a_miss_has_its_operations_found(bp):
    # Steps look for other modules' operations; a module missing at first
    # (its processors are not in the tree yet) is found once it is imported.
    import os
    import subprocess
    standin = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), "standin")
    probe = os.path.dirname(bp.__file__)
    script = OPERATIONS_OF_A_LATER_MODULE.format(probe=probe, standin=standin)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
