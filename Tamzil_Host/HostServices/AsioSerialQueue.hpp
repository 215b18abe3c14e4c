#pragma once

#include "Tamzil_Host/HostServices/SerialQueue.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>

namespace tamzil::host {

// A serial queue with a thread of its own, named after the queue's label.
class AsioSerialQueue final : public SerialQueue {
public:
    explicit AsioSerialQueue(std::string label);
    ~AsioSerialQueue() override;

    void post(std::function<void()> work) override;
    std::shared_ptr<Timer> schedule(Seconds delay, std::function<void()> work) override;
    void runSync(std::function<void()> work) override;

    boost::asio::io_context::executor_type executor() { return context_.get_executor(); }
    const std::string& label() const { return label_; }

private:
    std::string label_;
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace tamzil::host
