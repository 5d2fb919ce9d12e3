// Contract PDFs: laying out and writing a consignment agreement with 10 items and two
// signature images (the everyday case), and the classic layout with a 12-megapixel identity
// photo. Counters report the file sizes.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include "reports/contract_pdf.h"
#include "reports/samples.h"

namespace {

using namespace corvanta::web::reports;

// Renders until the benchmark has enough, and reports the size of the file.
template <typename Render>
void measure(benchmark::State& state, Render render) {
    size_t bytes = 0;
    for (auto _ : state) {
        auto pdf = render();
        if (!pdf) {
            state.SkipWithError(pdf.error().message.c_str());
            return;
        }
        bytes = pdf->bytes.size();
        benchmark::DoNotOptimize(pdf->bytes.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void consignment(benchmark::State& state, ConsignmentLayout layout, std::string photo) {
    ConsignmentInput in = sampleConsignmentInput(layout, "de", 10);
    in.idPhoto = std::move(photo);
    measure(state, [&] { return renderConsignmentPdf(buildConsignmentModel(in)); });
}

void BM_ConsignmentTenItemsTwoSignatures(benchmark::State& state) {
    consignment(state, ConsignmentLayout::Compact, "");
}
BENCHMARK(BM_ConsignmentTenItemsTwoSignatures)->Unit(benchmark::kMillisecond);

void BM_ConsignmentClassicTenItemsTwoSignatures(benchmark::State& state) {
    consignment(state, ConsignmentLayout::Classic, "");
}
BENCHMARK(BM_ConsignmentClassicTenItemsTwoSignatures)->Unit(benchmark::kMillisecond);

void BM_ConsignmentClassicWith12MegapixelPhoto(benchmark::State& state) {
    static const std::string photo = [] {
        // A 4000 × 3000 camera JPEG.
        std::string png = samplePhotoPng(4000, 3000);
        VipsImage* image = vips_image_new_from_buffer(png.data(), png.size(), "", nullptr);
        void* jpeg = nullptr;
        size_t size = 0;
        if (!image || vips_jpegsave_buffer(image, &jpeg, &size, "Q", 90, nullptr)) return png;
        std::string out(static_cast<char*>(jpeg), size);
        g_free(jpeg);
        g_object_unref(image);
        return out;
    }();
    state.counters["photo_bytes"] = static_cast<double>(photo.size());
    consignment(state, ConsignmentLayout::Classic, photo);
}
BENCHMARK(BM_ConsignmentClassicWith12MegapixelPhoto)->Unit(benchmark::kMillisecond);

void BM_LoanThreeItemsTwoSignatures(benchmark::State& state) {
    LoanInput in = sampleLoanInput(LoanKind::Loan, "en");
    measure(state, [&] { return renderLoanPdf(buildLoanModel(in)); });
}
BENCHMARK(BM_LoanThreeItemsTwoSignatures)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
