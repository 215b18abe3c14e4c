// QtApprovalPrompt: the dialog opens on the Qt thread; the asking coroutine waits for its answer.
#include "Tamzil_Host/App/Ui/QtApprovalPrompt.hpp"

#include "Tamzil_Host/App/Ui/UiThread.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <functional>
#include <memory>
#include <optional>

namespace tamzil::app::ui {

namespace asio = boost::asio;

namespace {

// Opens the dialog on the Qt thread; its end hands the answer to `answer` once.
void openDialog(QObject* context, const platform::ApprovalQuestion& question, std::function<void(bool)> answer) {
    onUiThread(context, [question, answer = std::move(answer)] {
        auto* box = new QMessageBox(QMessageBox::Warning, {}, QString::fromStdString(question.message));
        box->setInformativeText(QString::fromStdString(question.informativeText));
        // The question quotes the phone's own label: it is shown as written, never laid out as HTML.
        box->setTextFormat(Qt::PlainText);
        for (auto* label : box->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
        auto* allow = box->addButton(QString::fromStdString(question.allowButton), QMessageBox::AcceptRole);
        box->addButton(QString::fromStdString(question.denyButton), QMessageBox::RejectRole);
        box->setDefaultButton(allow);
        box->setWindowModality(Qt::NonModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QMessageBox::finished, box, [box, allow, answer] { answer(box->clickedButton() == allow); });
        box->show();
        box->raise();
        box->activateWindow();
    });
}

}  // namespace

asio::awaitable<bool> QtApprovalPrompt::ask(platform::ApprovalQuestion question) {
    // The asker is suspended before the dialog can open, so even the quickest answer finds it waiting.
    auto initiation = [context = context_, question = std::move(question)](auto handler) {
        using Handler = decltype(handler);
        // Qt's connections copy their functions; the one-shot handler waits behind a shared pointer.
        auto pending = std::make_shared<std::optional<Handler>>(std::move(handler));
        openDialog(context, question, [pending](bool allowed) {
            if (!*pending) return;
            std::optional<Handler> resume(std::move(*pending));
            pending->reset();
            asio::post(asio::append(std::move(*resume), allowed));
        });
    };
    const bool allowed = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiation),
                                                                                                  asio::use_awaitable);
    co_return allowed;
}

}  // namespace tamzil::app::ui
