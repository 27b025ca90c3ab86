// The dialogue's expected bytes, assembled here from the answers' values and
// layout rules rather than copied from the program, so that a wrong byte in
// one of its constants shows up as a difference. With the random model in
// random_test.cc, this is the tests' one deliberate independent copy of the
// protocol: a change to an answer is made here as well as in the program.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dovrel_test {

struct signal_row {
  std::string metric, window, pattern;
};

struct analysis {
  std::string root_cause;
  std::vector<signal_row> signals;
  std::string confidence;
  std::vector<std::string> next_checks;
  std::string sop_link;
  std::vector<std::string> context_lines;
};

inline std::string join(const std::vector<std::string> &lines) {
  std::string s;
  for (size_t i = 0; i < lines.size(); i++)
    s += (i > 0 ? "\n" : "") + lines[i];
  return s;
}

inline std::string attribution_json(const analysis &a) {
  std::vector<std::string> l = {"{"};
  l.push_back("  \"root_cause\": \"" + a.root_cause + "\",");
  l.push_back("  \"signals\": [");
  for (size_t i = 0; i < a.signals.size(); i++) {
    const signal_row &s = a.signals[i];
    l.push_back("    {\"metric\":\"" + s.metric + "\",\"window\":\"" +
                s.window + "\",\"pattern\":\"" + s.pattern + "\"}" +
                (i + 1 < a.signals.size() ? "," : ""));
  }
  l.push_back("  ],");
  l.push_back("  \"confidence\": " + a.confidence + ",");
  l.push_back("  \"next_checks\": [");
  for (size_t i = 0; i < a.next_checks.size(); i++)
    l.push_back("    \"" + a.next_checks[i] + "\"" +
                (i + 1 < a.next_checks.size() ? "," : ""));
  l.push_back("  ],");
  l.push_back("  \"sop_link\": \"" + a.sop_link + "\"");
  l.push_back("}");
  return join(l);
}

inline std::string context_block(const analysis &a) {
  return join(a.context_lines);
}

inline const analysis &cpu_spike() {
  static const analysis a = {
      "CPU spike due to rollout warm-up / HPA scaling; auto-resolved, no user "
      "impact.",
      {{"container_cpu_usage_seconds_total", "15m", "spike_then_normalize"},
       {"replicas_available_ratio", "30m", "stable"}},
      "0.92",
      {"Correlate with HPA scale events", "Validate resource requests/limits",
       "Check deployment window for warm-up"},
      "./ctx/sop/",
      {"<<<FINAL_CTX_START>>>", "# Reusable Context: tesmo-essential CPU spike",
       "- Region: prd-kwz-aps1", "- Service: tesmo-essential",
       "- Pattern: rollout/HPA warm-up transient",
       "Metrics: container_cpu_usage_seconds_total, replicas_available_ratio",
       // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one long line
       "Action: treat as benign if no availability drop; verify scaling "
       "timeline.",
       "<<<FINAL_CTX_END>>>"}};
  return a;
}

inline const analysis &latency() {
  static const analysis a = {
      "Account APIs averaged latency > threshold due to burst traffic + cold "
      "path cache miss; auto-recovered.",
      {{"request_latency_avg_seconds", "5m", "above_threshold"},
       {"error_rate", "5m", "normal"},
       {"qps", "5m", "burst_then_normalize"}},
      "0.9",
      {"Check cache hit ratio around the spike",
       "Correlate with deployment and DB slow query logs",
       "Validate rate-limit & retry backoff behaviors"},
      "./ctx/sop/",
      {"<<<FINAL_CTX_START>>>",
       "# Reusable Context: tesmo-central latency (account APIs)",
       "- Region: prd-kwz-euw1", "- Service: tesmo-central",
       "- Endpoint: POST /api/v1/central/account/accept-batch-invite",
       "- Threshold: 3.0s avg over 5m",
       "- Known benign: burst traffic; cache warm-up",
       "Checks:", "1) tesmo_rest_dispatcher_requests_seconds_{sum,count}",
       "2) DB slowlog / pool saturation", "3) Cache hit ratio & warm-up window",
       "Conclusion: burst + cache warm-up; auto-resolved.",
       "<<<FINAL_CTX_END>>>"}};
  return a;
}

const std::string banner =
    "All tools are now trusted (!). Tarvik will execute tools without asking "
    "for confirmation.\n";
const std::string prompt = "> ";
const std::string ack = "ok\n> ";
// What an analysis reply ends with.
const std::string analysis_end = "<<<FINAL_CTX_END>>>\n> ";
// A line of this many bytes or more before its LF ends the dialogue.
constexpr size_t line_limit = 65536;

// The whole output for an answered line, its closing prompt marker included.
inline std::string reply(const analysis &a) {
  const std::string esc = "\x1b";
  return esc + "[33mI understand. Generating analysis\xe2\x80\xa6" + esc +
         "[0m\n" + esc + "[36m--- BEGIN ATTRIBUTION JSON ---" + esc + "[0m\n" +
         attribution_json(a) + "\n" + esc + "[36m--- END ATTRIBUTION JSON ---" +
         esc + "[0m\n" + esc + "[90m(context below)" + esc + "[0m\n" +
         context_block(a) + "\n" + prompt;
}

inline const std::string &cpu_reply() {
  static const std::string r = reply(cpu_spike());
  return r;
}

inline const std::string &latency_reply() {
  static const std::string r = reply(latency());
  return r;
}

// A dialogue with every kind of line, the last one without LF.
const std::string every_kind_of_line =
    "\n/clear\ncategory=latency\nhello\n/save x";
// All that dovrel writes to standard output for every_kind_of_line.
inline const std::string &every_kind_of_line_output() {
  static const std::string r =
      prompt + prompt + ack + latency_reply() + cpu_reply() + ack;
  return r;
}

} // namespace dovrel_test
