// The shared, observable holder of the agent activity meant for the notch.
#pragma once

#include "Platform/Files/UserDefaults.hpp"
#include "Tamzil_Host/App/NotchActivity.hpp"
#include "Tamzil_Host/BusDispatch/HostTask.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::app {

// Used only on the main executor, so it has no lock. Nothing assigns an
// activity yet: the store stays empty and a reset only re-establishes that.
class NotchActivityStore {
public:
    static constexpr const char* enabledKey = "notch.enabled";

    enum class Field { activity, isExpanded, isDetached, isEnabled };
    // Told before each change of a published field.
    using Observer = std::function<void(Field)>;

    // Reads "notch.enabled" once: a stored Boolean, else true.
    explicit NotchActivityStore(const platform::UserDefaults& defaults);

    // Published fields.
    const std::optional<NotchActivity>& activity() const { return activity_; }
    bool isExpanded() const { return isExpanded_; }
    bool isDetached() const { return isDetached_; }
    bool isEnabled() const { return isEnabled_; }

    // Plain fields.
    std::shared_ptr<host::HostTask> task;
    std::shared_ptr<host::HostTask> expiryTask;
    std::optional<std::string> chatId;

    void observe(Observer observer) { observer_ = std::move(observer); }

    // Cancels the expiry task, forgets the chat and resets activity and expansion.
    void clear();
    // The reset at the end of a bus session: the running task goes too.
    void resetAfterBusStop();

private:
    void willChange(Field field) const {
        if (observer_) observer_(field);
    }

    std::optional<NotchActivity> activity_;
    bool isExpanded_ = false;
    bool isDetached_ = false;
    bool isEnabled_ = true;
    Observer observer_;
};

}  // namespace tamzil::app
