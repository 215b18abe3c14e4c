// Hands work from any thread to the Qt user-interface thread, dropped when the receiver is gone.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <utility>

namespace tamzil::app::ui {

template <class Receiver, class Work>
void onUiThread(Receiver* receiver, Work work) {
    QPointer<Receiver> guard(receiver);
    QMetaObject::invokeMethod(
        receiver,
        [guard, work = std::move(work)]() mutable {
            if (guard) work();
        },
        Qt::QueuedConnection);
}

}  // namespace tamzil::app::ui
