#include "platform/cmio/core/stream_starts.h"

namespace corvane::cmio {

namespace {

Status statusOf(const Error& error) {
    return error.code != kStatusOK ? error.code : kStatusIllegalOperation;
}

}  // namespace

bool StreamStarts::begin(ObjectID stream, std::uint64_t client) {
    return clients_[stream].insert(client).second;
}

bool StreamStarts::end(ObjectID stream, std::uint64_t client) {
    auto it = clients_.find(stream);
    if (it == clients_.end() || it->second.erase(client) == 0) {
        return false;
    }
    if (it->second.empty()) {
        clients_.erase(it);
    }
    return true;
}

std::vector<ObjectID> StreamStarts::endAll(std::uint64_t client) {
    std::vector<ObjectID> ended;
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->second.erase(client) != 0) {
            ended.push_back(it->first);
        }
        it = it->second.empty() ? clients_.erase(it) : std::next(it);
    }
    return ended;
}

bool StreamStarts::started(ObjectID stream, std::uint64_t client) const {
    auto it = clients_.find(stream);
    return it != clients_.end() && it->second.contains(client);
}

std::vector<std::uint64_t> StreamStarts::clientsOf(ObjectID stream) const {
    auto it = clients_.find(stream);
    return it == clients_.end() ? std::vector<std::uint64_t>{}
                                : std::vector<std::uint64_t>(it->second.begin(), it->second.end());
}

std::size_t StreamStarts::count(ObjectID stream) const {
    auto it = clients_.find(stream);
    return it == clients_.end() ? 0 : it->second.size();
}

Status askToStart(StreamSource& source, const ClientPtr& client) {
    if (!source.authorizedToStartStream(client)) {
        return kStatusIllegalOperation;
    }
    if (auto error = source.startStreamFor(client)) {
        return statusOf(*error);
    }
    return kStatusOK;
}

Status askToStop(StreamSource& source, const ClientPtr& client) {
    if (auto error = source.stopStreamFor(client)) {
        return statusOf(*error);
    }
    return kStatusOK;
}

}  // namespace corvane::cmio
