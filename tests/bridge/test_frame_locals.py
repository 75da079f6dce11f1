"""Every Python reference a suspended coroutine body owns must be visible to
the garbage collector, or a cycle through the frame is never freed. Bodies
therefore keep their Python locals as `kv::Ref`, which registers itself with
its frame; a plain owning handle declared in a body would be hidden. This
reads the sources so that such a local is caught where it is written, not by
a leak found later.
"""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The modules, the files of their own directories and the shared layer.
SOURCES = sorted((ROOT / "src").glob("*.cpp")) + sorted((ROOT / "src").glob("*/*.cpp")) \
    + [ROOT / "tests" / "bridge" / "bridge_probe.cpp"]

BODY_START = re.compile(r"^(?:static\s+)?(?:kv::)?Coro\s+(\w+)\([^)]*\)\s*\{", re.M)
# Owning nanobind handles declared as locals, structured bindings (which hide
# their members), and standard containers of handles.
HIDDEN = re.compile(
    r"(?<!-> )\bnb::(?:object|dict|list|tuple|str|int_|float_|bool_|iterator)\s+\w+\s*[;=({]"
    r"|\bauto\s*&?\s*\["
    r"|std::(?:vector|pair|optional|array)<\s*nb::(?!handle)")


def coroutine_bodies(text):
    """Functions returning Coro that are coroutines (a maker that only
    returns another body's Coro has no frame of its own)."""
    for m in BODY_START.finditer(text):
        i, depth = m.end(), 1
        while depth:
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        body = text[m.end():i]
        if re.search(r"\bco_(?:await|return|yield)\b", body):
            yield m.group(1), text.count("\n", 0, m.start()) + 1, body


# Inside a `co_await` expression, calls that make no owning object: the
# awaiter, moves, interned names, borrowed items and operations.
HARMLESS_CALLS = re.compile(
    r"\b(?:kv::await|std::move|KV_ID|KV_STR|KV_KWNAMES|PyList_GET_ITEM|PyTuple_GET_ITEM"
    r"|kv::operation_of|nb::handle)\s*\(")
CALL = re.compile(r"(?<![.>\w:])[\w:]+\s*\(")  # member calls (.ptr(), .start()) aside


def awaited_expressions(body):
    """(offset, text) of each `co_await` expression, up to its statement's end
    or the closing parenthesis of the call it is an argument of."""
    for m in re.finditer(r"\bco_await\b", body):
        i, depth = m.end(), 0
        while i < len(body):
            c = body[i]
            if c in "([{":
                depth += 1
            elif c in ")]}":
                if depth == 0:
                    break
                depth -= 1
            elif c in ";," and depth == 0:
                break
            i += 1
        yield m.start(), body[m.end():i]


def hidden_locals(text):
    for name, line, body in coroutine_bodies(text):
        for hit in HIDDEN.finditer(body):
            yield f"{name} (line {line + body.count(chr(10), 0, hit.start())}): {hit.group(0)!r}"
        # An object made inside the expression a body awaits lives, as a
        # temporary, until the body resumes: in the frame, unseen by the
        # collector. Only the awaited call itself may be made there (the
        # awaiter takes its result over); anything else is made into a
        # kv::Ref first.
        for at, expr in awaited_expressions(body):
            calls = CALL.findall(HARMLESS_CALLS.sub("", expr))
            if len(calls) > 1:
                yield (f"{name} (line {line + body.count(chr(10), 0, at)}): co_await builds "
                       f"{calls[1:]} as temporaries: {' '.join(expr.split())[:90]!r}")


def test_the_check_sees_hidden_locals():
    sample = """
Coro body(nb::object self) {
    nb::object hidden = kv::call_method(self, KV_ID(f));
    auto [a, b] = kv::unpack_pair(hidden);
    auto pick = [&]() -> nb::object { return a; };
    kv::Ref seen = co_await kv::await(kv::call(hidden));
    kv::Ref also = co_await kv::await(kv::call_method(seen, KV_ID(f), kv::getattr(seen, KV_ID(g))));
    kv::Ref fine = co_await kv::await(kv::call_method(seen, KV_ID(f), also, std::move(also)));
    co_return seen;
}
nb::object not_a_body(nb::handle h) { nb::object fine = nb::borrow(h); return fine; }
"""
    found = list(hidden_locals(sample))
    assert len(found) == 3 and "hidden" in found[0] and "auto [" in found[1]
    assert "['kv::getattr(']" in found[2]


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: p.name)
def test_bodies_keep_locals_where_the_collector_sees_them(path):
    assert list(hidden_locals(path.read_text())) == []
