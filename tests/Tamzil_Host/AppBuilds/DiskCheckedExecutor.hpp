// An executor over a test's loop that marks its thread while it runs a service's work, so a disk call there fails the case.
#pragma once

#include "Platform/Files/DiskCallRestriction.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <utility>

namespace tamzil::host::testing {

// The bus suites run their loop on the test's own thread, which the case's own file work uses
// too, so that thread is not marked; the services under test get this executor instead, and
// their strands (every handler and build step of the family) run marked, as the host's loop
// threads are. Marks only while it runs the function, then leaves the thread unmarked again.
class DiskCheckedExecutor {
public:
    static constexpr const char* role = "the build family's strand";

    explicit DiskCheckedExecutor(boost::asio::io_context::executor_type inner) : inner_(std::move(inner)) {}

    static boost::asio::any_io_executor over(boost::asio::io_context& io) {
        return boost::asio::any_io_executor(DiskCheckedExecutor(io.get_executor()));
    }

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return boost::asio::query(inner_, boost::asio::execution::context);
    }
    static constexpr boost::asio::execution::blocking_t::never_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    DiskCheckedExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class Function>
    void execute(Function function) const {
        boost::asio::require(inner_, boost::asio::execution::blocking.never)
            .execute([function = std::move(function)]() mutable {
                platform::DiskCallRestriction::markWithoutFilter(role);
                struct Unmark {
                    ~Unmark() { platform::DiskCallRestriction::markWithoutFilter(nullptr); }
                } unmark;
                std::move(function)();
            });
    }

    bool operator==(const DiskCheckedExecutor& other) const noexcept { return inner_ == other.inner_; }
    bool operator!=(const DiskCheckedExecutor& other) const noexcept { return !(*this == other); }

private:
    boost::asio::io_context::executor_type inner_;
};

}  // namespace tamzil::host::testing
