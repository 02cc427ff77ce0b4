// The JSON form of an agent's live information.

#include "internal/agent/agent.h"
#include "internal/base/timeutil.h"

namespace brevane::agent {

namespace {

// RFC 3339 with the fraction of the second; the zero time (an agent that is not connected) as the
// year-1 zero time that the web pages recognise.
std::string infoTime(TimePoint t) {
  if (t == TimePoint{}) return "0001-01-01T00:00:00Z";
  static const base::Zone local = base::Zone::Local();
  return base::FormatRFC3339Nano(t, local);
}

}  // namespace

void to_json(Json& j, const Info& i) {
  j = Json::object();
  j["online"] = i.online;
  j["since"] = infoTime(i.since);
  j["last_seen"] = infoTime(i.last_seen);
  j["remote_addr"] = i.remote_addr;
  j["version"] = i.version;
  j["hostname"] = i.hostname;
  j["os"] = i.os;
  j["allow"] = i.allow ? Json(*i.allow) : Json(nullptr);
  j["streams"] = i.streams;
  j["caps"] = i.caps ? Json(*i.caps) : Json(nullptr);
  j["replaced"] = i.replaced;
}

}  // namespace brevane::agent
