// NotchActivityStore: the enabled switch from the user defaults and the reset.
#include "Tamzil_Host/App/NotchActivityStore.hpp"

namespace tamzil::app {

NotchActivityStore::NotchActivityStore(const platform::UserDefaults& defaults)
    : isEnabled_(defaults.boolean(enabledKey).value_or(true)) {}

void NotchActivityStore::clear() {
    if (expiryTask) {
        expiryTask->cancel();
        expiryTask.reset();
    }
    chatId.reset();
    willChange(Field::activity);
    activity_.reset();
    willChange(Field::isExpanded);
    isExpanded_ = false;
}

void NotchActivityStore::resetAfterBusStop() {
    if (task) {
        task->cancel();
        task.reset();
    }
    clear();
}

}  // namespace tamzil::app
