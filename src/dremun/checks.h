// What a step of kavio_inference.dremun checks about the vector it decodes:
// an output whose length is not the action space's layout, and box means
// that look like the action's own units, are each named once per model in
// the log. The step's result is never touched.
#pragma once

#include "kv.h"

namespace dremun {

// After a decoding that succeeded: `consumed` is the offset just past what it
// read, which is the layout's length; any other length of `vector` is named.
void check_consumed(nb::handle engine, nb::handle skill, nb::handle space, nb::handle vector,
                    nb::handle consumed);

// After a decoding that failed: names a vector whose length is not its
// layout's, before the decoding's own error goes on.
void check_failed_decode(nb::handle engine, nb::handle skill, nb::handle space,
                         nb::handle vector);

// At model load: starts watching `engine`'s first steps when the action space
// of the processor `self` holds a box and the model's metadata does not
// record the units of its means.
void watch_box_means(nb::handle engine, nb::handle self);

// The engines being watched; a step hands its vector to watch_step only for
// these, so a model that is not watched costs one look-up.
struct WatchedEngines {
    bool empty() const;
    bool contains(PyObject *engine) const;
};
WatchedEngines watches();

// One step of a watched model: counts the means it read from `vector` that
// lie far outside [-1, 1], and names the model once they are common.
void watch_step(nb::handle engine, nb::handle skill, nb::handle vector);

} // namespace dremun
