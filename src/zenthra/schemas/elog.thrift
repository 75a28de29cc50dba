// ELog: the platform's event log. One Action "create" makes one platform
// event record.

include "fw.thrift"

namespace cpp elog

service ELog {
  fw.ActionResponse submitAction(1: fw.Action action) throws (1: fw.FwException ex),
  // One-way: no reply is sent or awaited.
  oneway void submitActionA(1: fw.Action action),
}
