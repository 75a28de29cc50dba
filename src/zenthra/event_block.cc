/*
 * Copies a batch of converted events, in order, into one protobuf message that owns its data;
 * every pointer in the batch must be non-null.
 */
#include "zenthra/event_block.h"

namespace zenthra {

lenelGateway::EventBlock MakeEventBlock(const EventBatch& events) {
  lenelGateway::EventBlock block;
  block.mutable_events()->Reserve(static_cast<int>(events.size()));
  for (const auto& event : events) {
    lenelGateway::Event* e = block.add_events();
    e->set_lenelobjid(event->LenelObjId);
    e->set_zenthraobjid(event->Objid);
    e->set_leneleventtype(event->LenelEventType);
    e->set_msg(event->Msg);
    // Null leaves the properties empty. Entries are copied, not moved, because the alarm shares
    // this map.
    if (event->Properties != nullptr) {
      e->mutable_properties()->insert(event->Properties->begin(), event->Properties->end());
    }
  }
  return block;
}

}  // namespace zenthra
