// Alarm acknowledgement: AcknowledgeAlarm of Lnl_IncomingEvent through the
// generic method-execution endpoint.
#include "oaapi/acknowledge.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "oaapi/http/http_client.h"
#include "oaapi/request.h"

namespace oaapi {

base::Result<std::string> Acknowledger::Acknowledge(const AcknowledgeEvent& event) {
  nlohmann::json parameters = {
      {"CurrentAckStatus", event.CurrentAckStatus},
      {"SerialNumber", event.SerialNumber},
      {"AlarmTime", event.AlarmTime},
      {"PanelID", event.PanelID},
      {"AlarmID", event.AlarmID},
      {"AckStatus", event.AckStatus},
  };
  // Status 1 acknowledges without notes; every other status carries them.
  if (event.AckStatus != 1) parameters["AckNotes"] = event.AckNotes;

  const nlohmann::json body = {
      {"type_name", "Lnl_IncomingEvent"},
      {"property_value_map", nlohmann::json::object()},
      {"method_name", "AcknowledgeAlarm"},
      {"in_parameter_value_map", std::move(parameters)},
  };

  const std::string url = fmt::format("{}/api/access/onguard/openaccess/execute_method?version={}",
                                      session_.LnlUrl(), session_.Version());
  auto response = session_.Request(session_.Ticket(), "POST", url,
                                   session_.Headers(true, true, true), JsonBody(body));
  if (!response) return base::Fail(response.error());
  if (response->status != 200) {
    base::Error error = StatusError(response->status, response->body);
    // A 4xx other than 401 is OnGuard refusing this acknowledgement (an
    // alarm it does not know, a stale status), not a broken connection: the
    // caller answers the requester and keeps the connection. A 401 (the
    // session is gone), a 5xx and a failure on the wire stay plain errors.
    if (response->status >= 400 && response->status < 500 && response->status != 401) {
      error = base::Error(error.message(), base::ErrorKind::kRefused);
    }
    return base::Fail(std::move(error));
  }
  session_.Logger().Info("Acknowledged event, serial_number: {}", event.SerialNumber);
  return std::move(response->body);
}

}  // namespace oaapi
