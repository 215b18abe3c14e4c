#pragma once

#include <filesystem>

namespace tamzil::platform {

// The process's view of how hot the machine runs; values as the host reports them.
enum class ThermalState { nominal = 0, fair = 1, serious = 2, critical = 3 };

class ThermalStateSource {
public:
    virtual ~ThermalStateSource() = default;
    virtual ThermalState current() const = 0;
};

// The kernel's thermal zones: a zone at or above its passive trip point is
// fair, its hot trip point serious, its critical trip point critical; the
// hottest zone decides. Nominal without any zone.
class SysfsThermalState final : public ThermalStateSource {
public:
    explicit SysfsThermalState(std::filesystem::path root = "/sys/class/thermal") : root_(std::move(root)) {}
    ThermalState current() const override;

private:
    std::filesystem::path root_;
};

}  // namespace tamzil::platform
