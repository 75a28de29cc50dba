// The EventBlock that a gRPC publish sends, in its wire form: one Event per
// converted event, with its properties.
//
// Written by hand rather than by the generated protobuf classes: the
// message is small and fixed, and a publisher that needs no protobuf
// library does not map that library's pages into every gRPC daemon. The
// bytes are those protobuf writes for the same message: the fields in
// number order, empty strings left out (proto3), every map entry with both
// its key and its value.
#pragma once

#include <string>

#include "zenthra/grpc_gateway.h"

namespace zenthra {

std::string EncodeEventBlock(const EventBatch& events);

}  // namespace zenthra
