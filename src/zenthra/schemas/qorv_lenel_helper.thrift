// The de-duplication helper service: which OnGuard event ids the platform
// already holds.

namespace cpp qorv_lenel_helper

struct ExternalIDsList {
  1: list<string> ids,
}

exception QORVException {
  1: string message,
}

service QORVLenelHelper {
  // fromMS: milliseconds since the Unix epoch; the answer holds those of
  // idsList's ids that the platform already holds.
  ExternalIDsList getPresentExternalIDs(1: i64 fromMS, 2: ExternalIDsList idsList)
      throws (1: QORVException e),
}
