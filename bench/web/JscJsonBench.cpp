// The message walk alone, without a web view: a 40 MiB base64 string message
// turned into a JSON tree by walking the JSCValue (ours) against the JSON text
// route (jsc_value_to_json, then parsing), on the same value in the same run.
// The bridge bench measures the whole trip; this one isolates our share, with
// enough runs to see differences of a few per cent.
#include <jsc/jsc.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "web/JscJson.h"

using quorvel::core::Json;

namespace {

constexpr int kRuns = 15;

double nowMs() { return g_get_monotonic_time() / 1000.0; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  JSCContext* context = jsc_context_new();
  // indexOf flattens the repeated string, as a delivered message's string is.
  JSCValue* message = jsc_context_evaluate(context,
                                           "const mp4 = 'QUJD'.repeat(10 << 20); mp4.indexOf('x');"
                                           "({type: 'saveVideo', mp4, name: 'bench'})",
                                           -1);
  std::vector<double> walked, text;
  for (int i = 0; i < kRuns; ++i) {
    double start = nowMs();
    Json a = quorvel::web::jsonFromJsc(message);
    walked.push_back(nowMs() - start);

    start = nowMs();
    char* json = jsc_value_to_json(message, 0);
    Json b = Json::parse(json);
    g_free(json);
    text.push_back(nowMs() - start);
    if (a != b || a["mp4"].get_ref<const std::string&>().size() != 40u << 20) {
      std::fprintf(stderr, "the two routes disagree\n");
      return 1;
    }
  }
  g_object_unref(message);
  g_object_unref(context);
  double ours = median(walked), anchor = median(text);
  std::printf("40 MiB base64 string message to a JSON tree, no web view (median of %d)\n", kRuns);
  std::printf("  ours (walk JSCValue): %7.1f ms\n", ours);
  std::printf("  JSON text route:      %7.1f ms\n", anchor);
  std::printf("  ratio ours/text:      %7.2f\n", ours / anchor);
  return 0;
}
