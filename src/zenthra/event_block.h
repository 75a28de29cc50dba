// The EventBlock that a gRPC publish sends: one Event per converted event,
// with its properties.
#pragma once

#include "lenel-gateway.pb.h"
#include "zenthra/grpc_gateway.h"

namespace zenthra {

lenelGateway::EventBlock MakeEventBlock(const EventBatch& events);

}  // namespace zenthra
