// Action records of the Zenthra platform's framework: what ELog takes and
// answers. Records only; the services live in elog and qorv_lenel_helper.

namespace cpp fw

typedef map<string, string> TParameters

struct NestedAction {
  1: string name,
  2: string domain,
  3: TParameters parameters,
}

struct Action {
  1: string name,                 // the bridge always sends "create"
  2: TParameters parameters,
  3: list<NestedAction> actions,  // the bridge always sends an empty list
}

struct ActionResponse {
  1: TParameters parameters,
}

// Field 1 is the platform's "what". In C++ an exception already has a
// what() member, so the field is spelled what_ here; only ids and types
// reach the wire, so the bytes are the same.
exception FwException {
  1: string what_,
  2: string errorId,
}
