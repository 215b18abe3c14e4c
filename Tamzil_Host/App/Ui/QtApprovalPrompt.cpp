// QtApprovalPrompt: the dialog opens on the Qt thread; the asking coroutine waits for its answer.
#include "Tamzil_Host/App/Ui/QtApprovalPrompt.hpp"

#include "Tamzil_Host/App/Ui/UiThread.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <QMessageBox>
#include <QPushButton>

#include <atomic>
#include <memory>

namespace tamzil::app::ui {

namespace asio = boost::asio;

asio::awaitable<bool> QtApprovalPrompt::ask(platform::ApprovalQuestion question) {
    // The timer stands for the answer: the dialog's end cancels it on the asker's executor.
    auto answered = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                         asio::steady_timer::time_point::max());
    auto allowed = std::make_shared<std::atomic<bool>>(false);
    onUiThread(context_, [question, answered, allowed] {
        auto* box = new QMessageBox(QMessageBox::Warning, {}, QString::fromStdString(question.message));
        box->setInformativeText(QString::fromStdString(question.informativeText));
        auto* allow = box->addButton(QString::fromStdString(question.allowButton), QMessageBox::AcceptRole);
        box->addButton(QString::fromStdString(question.denyButton), QMessageBox::RejectRole);
        box->setDefaultButton(allow);
        box->setWindowModality(Qt::NonModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QMessageBox::finished, box, [box, allow, answered, allowed] {
            allowed->store(box->clickedButton() == allow);
            asio::post(answered->get_executor(), [answered] { answered->cancel(); });
        });
        box->show();
        box->raise();
        box->activateWindow();
    });
    boost::system::error_code ignored;
    co_await answered->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return allowed->load();
}

}  // namespace tamzil::app::ui
