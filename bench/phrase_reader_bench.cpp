// Reading a date phrase out of a 100-character title, beside a plain
// std::regex scan of the same title for digits and a few keywords, timed in
// the same run. The reader runs as the user types, so it has to stay well
// inside one frame (16 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "korvel/timelang/phrase_reader.h"

using namespace korvel::timelang;

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double medianMicroseconds(F&& body, int rounds, int perRound) {
  std::vector<double> samples;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < perRound; ++i) body();
    const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
    samples.push_back(spent.count() / perRound);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  // About 100 characters, the phrase near the end as titles often have it.
  const std::string titles[] = {
      "مراجعة عرض المشروع مع فريق التصميم وإرسال الملاحظات للعميل قبل الاجتماع بكرة الساعة ٥ ونص",
      "Review the project deck with the design team and send the notes to the client tomorrow at "
      "5pm",
      "اتصل بأحمد بخصوص عقد الإيجار الجديد واسأله عن موعد تسليم المفاتيح والأوراق المطلوبة للبلدية",
  };
  const PhraseContext context{Instant{std::chrono::milliseconds{1797487200000}}, "Asia/Riyadh",
                              std::nullopt};
  const std::regex scan(
      "[0-9\u0660-\u0669]+|\u0628\u0643\u0631\u0629|\u0627\u0644\u064a\u0648\u0645|"
      "\u0627\u0644\u0633\u0627\u0639\u0629|tomorrow|today|at");

  std::printf("%-10s %12s %12s %8s\n", "title", "reader µs", "regex µs", "ratio");
  for (std::size_t i = 0; i < std::size(titles); ++i) {
    const std::string& title = titles[i];
    const double reader = medianMicroseconds(
        [&] { benchmark::DoNotOptimize(readDatePhrase(title, context)); }, 15, 200);
    const double regex = medianMicroseconds(
        [&] {
          auto matches = std::distance(std::sregex_iterator(title.begin(), title.end(), scan),
                                       std::sregex_iterator());
          benchmark::DoNotOptimize(matches);
        },
        15, 200);
    std::printf("%-10zu %12.1f %12.1f %8.2f\n", i + 1, reader, regex, reader / regex);
  }
  return 0;
}
