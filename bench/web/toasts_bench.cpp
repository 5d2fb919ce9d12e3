// Cost of the error-text rule per toast text and of reading a report form with a screenshot.
#include <benchmark/benchmark.h>

#include "app/error_text.h"
#include "app/problem_report.h"
#include "app/toast.h"

using namespace corvanta::web;

static void ClassifyComposedText(benchmark::State& state) {
    // A text the program wrote itself passes every check, the most expensive case.
    for (auto _ : state)
        benchmark::DoNotOptimize(classifyErrorText("Instrument V-102 moved to the showroom"));
}
BENCHMARK(ClassifyComposedText);

// A database constraint message, timed against the self-written text above.
static void ClassifyDatabaseText(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            classifyErrorText("duplicate key value violates unique constraint \"x_key\""));
}
BENCHMARK(ClassifyDatabaseText);

static void ToastEvent(benchmark::State& state) {
    std::vector<Toast> toasts{
        Toast::success("Moved to the trash", "V-102").withUndo("Undo", "/_app/x", {{"id", "1"}})};
    for (auto _ : state) benchmark::DoNotOptimize(toastEventDetail(toasts, false));
}
BENCHMARK(ToastEvent);

static void ReadReportForm(benchmark::State& state) {
    // The fake screenshot is state.range(0) bytes long. Its first 8 bytes are replaced with the
    // PNG file signature, so the size must be at least 8.
    std::string image(static_cast<size_t>(state.range(0)), 'a');
    image.replace(0, 8, "\x89PNG\r\n\x1A\n");
    // A multipart body with boundary "b": a "message" field, then the screenshot part with its
    // file name and content type.
    std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nSlow\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"screenshot\"; "
        "filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n" +
        image + "\r\n--b--\r\n";
    for (auto _ : state) {
        // The form is parsed anew on each iteration; *parts assumes the parse succeeded.
        auto parts = parseMultipart("multipart/form-data; boundary=b", body);
        benchmark::DoNotOptimize(readDraft(*parts));
    }
    // Reporting iterations times body size lets the library show throughput in bytes per second.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
// Two screenshot sizes, 200 KiB and 5 MiB.
BENCHMARK(ReadReportForm)->Arg(200 * 1024)->Arg(5 * 1024 * 1024);

BENCHMARK_MAIN();
