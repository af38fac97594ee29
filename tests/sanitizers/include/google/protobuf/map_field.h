// Read first in a thread-sanitizer build (see CMakeLists.txt): the system's
// protobuf library is not built with -fsanitize=thread, and its map_field.h
// gives MapFieldBase two more members when the compiler sanitizes threads
// (a debugging check of unsynchronized map access). Code built against that
// larger layout reads every map field that the library's own code built or
// parsed (google.protobuf.Struct's fields, a map filled by reflection) at the
// wrong offsets and crashes. The header is read here as the library was
// built: without the sanitizer's macro.
#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include_next <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
