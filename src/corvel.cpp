#include "kv.h"

NB_MODULE(corvel, m) {
    kv::init_module(m, "kavio_inference.corvel");
}
