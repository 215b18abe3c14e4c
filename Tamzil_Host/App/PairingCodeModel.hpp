// A pairing code as the views see it: the coordinator's published fields and its three operations.
#pragma once

#include "Tamzil_Host/App/ChangeNotifier.hpp"
#include "Tamzil_Host/Identity/QRPairingCoordinator.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::app {

// Reads may come from any thread; the operations are handed to the coordinator's main executor.
class PairingCodeModel {
public:
    using State = identity::QRPairingCoordinator::State;
    using Phase = identity::QRPairingCoordinator::Phase;
    using QRImage = identity::QRPairingCoordinator::QRImage;

    virtual ~PairingCodeModel() = default;
    virtual State state() const = 0;
    virtual std::optional<QRImage> qrImage() const = 0;
    virtual std::optional<std::string> payloadCode() const = 0;
    virtual int secondsRemaining() const = 0;
    virtual void start() = 0;
    virtual void reset() = 0;
    virtual void copyPayloadCode() = 0;
    // Told of every change, on any thread.
    virtual ChangeNotifier& changed() = 0;

    // "%d:%02d" of minutes and seconds.
    std::string countdownText() const;
};

// The model of a real coordinator.
class CoordinatorPairingModel : public PairingCodeModel {
public:
    // notifier: the one the coordinator's changed callback notifies.
    CoordinatorPairingModel(std::shared_ptr<identity::QRPairingCoordinator> coordinator, boost::asio::any_io_executor main,
                            ChangeNotifier& notifier)
        : coordinator_(std::move(coordinator)), main_(std::move(main)), notifier_(notifier) {}

    State state() const override { return coordinator_->state(); }
    std::optional<QRImage> qrImage() const override { return coordinator_->qrImage(); }
    std::optional<std::string> payloadCode() const override { return coordinator_->payloadCode(); }
    int secondsRemaining() const override { return coordinator_->secondsRemaining(); }
    void start() override;
    void reset() override;
    void copyPayloadCode() override;
    ChangeNotifier& changed() override { return notifier_; }

private:
    void onMain(void (identity::QRPairingCoordinator::*operation)());

    std::shared_ptr<identity::QRPairingCoordinator> coordinator_;
    boost::asio::any_io_executor main_;
    ChangeNotifier& notifier_;
};

}  // namespace tamzil::app
