// The console table, then the ratios of benchmarks to their baselines in the
// same run. Each run's real time per iteration is kept by its name, in
// seconds whatever unit the table uses; with --benchmark_repetitions the
// median stands for the benchmark.
#ifndef Z3D_BENCH_RATIO_REPORTER_H
#define Z3D_BENCH_RATIO_REPORTER_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <iomanip>
#include <ios>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace z3d_bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // `heading` is printed above the ratios, when there is any to print.
    explicit RatioReporter(std::string heading)
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), heading_(std::move(heading)) {}

    // Prints `label` and measured / (baseline x scale) after the table; left
    // out when either benchmark did not run (filtered out, or failed).
    void ratio(std::string label, std::string measured, std::string baseline, double scale = 1.0) {
        ratios_.push_back({std::move(label), std::move(measured), std::move(baseline), scale});
    }

    // Every other benchmark that ran against `baseline`, labelled by its name.
    void every_run_against(std::string baseline) { all_against_ = std::move(baseline); }

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.str();
            const double per_iteration = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                seconds_[name] = per_iteration;
                medians_.insert(name);
            } else if (run.run_type == Run::RT_Iteration && medians_.count(name) == 0) {
                seconds_[name] = per_iteration;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::vector<Ratio> lines = ratios_;
        if (all_against_) {
            for (const auto& [name, time] : seconds_) {
                if (name != *all_against_) lines.push_back({name, name, *all_against_, 1.0});
            }
        }
        std::ostream& out = GetOutputStream();
        bool headed = false;
        for (const Ratio& r : lines) {
            const auto measured = seconds_.find(r.measured);
            const auto baseline = seconds_.find(r.baseline);
            if (measured == seconds_.end() || baseline == seconds_.end() || !(baseline->second > 0)) continue;
            if (!headed) {
                out << "\n" << heading_ << "\n";
                headed = true;
            }
            const std::ios::fmtflags flags = out.flags();
            const std::streamsize precision = out.precision();
            out << "  " << std::left << std::setw(56) << r.label << std::right << std::fixed << std::setprecision(2)
                << std::setw(8) << measured->second / (baseline->second * r.scale) << " x\n";
            out.flags(flags);
            out.precision(precision);
        }
        out.flush();
    }

private:
    struct Ratio {
        std::string label;
        std::string measured;
        std::string baseline;
        double scale;
    };

    std::string heading_;
    std::vector<Ratio> ratios_;
    std::optional<std::string> all_against_;
    std::map<std::string, double> seconds_;
    std::set<std::string> medians_;
};

} // namespace z3d_bench

#endif // Z3D_BENCH_RATIO_REPORTER_H
