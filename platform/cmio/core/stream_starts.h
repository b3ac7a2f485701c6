#pragma once
// Which client started which stream, and the rules of a client's start and stop, as both
// camera systems keep them: a client that already started a stream is told so without the
// source hearing a second start; the source must authorise a client before it starts for
// it; only a client that started a stream may stop it (one viewer cannot stop another's);
// a client that leaves stops what it started; a source's refusal without a code of its own
// is an illegal operation.
//
// A start is marked before the source is asked (so that a second start by the same client
// cannot reach the source twice, whichever thread it comes from) and undone on refusal; the
// source is asked outside the owner's lock.
// Thread: StreamStarts is not thread-safe (its owner's lock or thread); the ask functions
// run where the owner calls its sources.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "platform/cmio/client.h"
#include "platform/cmio/extension.h"

namespace corvane::cmio {

class StreamStarts {
  public:
    // Marks `client`'s start of `stream`; false when it had started it already.
    bool begin(ObjectID stream, std::uint64_t client);
    // Unmarks it (a stop, or a start the source refused); false when it was not started.
    bool end(ObjectID stream, std::uint64_t client);
    // Unmarks every stream `client` started (it left), and names them, in ascending order.
    std::vector<ObjectID> endAll(std::uint64_t client);

    [[nodiscard]] bool started(ObjectID stream, std::uint64_t client) const;
    // The clients that started `stream`, in ascending order.
    [[nodiscard]] std::vector<std::uint64_t> clientsOf(ObjectID stream) const;
    [[nodiscard]] std::size_t count(ObjectID stream) const;

  private:
    std::map<ObjectID, std::set<std::uint64_t>> clients_;
};

// The source's part of a start for `client`, which has just been marked: kStatusOK, or the
// status to answer (the caller then ends the mark).
[[nodiscard]] Status askToStart(StreamSource& source, const ClientPtr& client);
// The source's part of a stop by `client`, whose mark has just ended.
[[nodiscard]] Status askToStop(StreamSource& source, const ClientPtr& client);

}  // namespace corvane::cmio
