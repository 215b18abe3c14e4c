// The e-mail and password form that signs the host in with the maker's web API.
#pragma once

#include "Tamzil_Host/App/ChangeNotifier.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <memory>

namespace tamzil::identity {
class AuthService;
}

namespace tamzil::app::ui {

class LoginView : public QWidget {
public:
    // changed: notified on every change of the service's published fields.
    LoginView(std::shared_ptr<identity::AuthService> auth, boost::asio::any_io_executor main, ChangeNotifier& changed,
              QWidget* parent = nullptr);
    ~LoginView() override;

    void refresh();

private:
    void signIn();

    std::shared_ptr<identity::AuthService> auth_;
    boost::asio::any_io_executor main_;
    ChangeNotifier& changed_;
    int observer_ = 0;
    QLineEdit* email_;
    QLineEdit* password_;
    QLabel* error_;
    QPushButton* signIn_;
};

}  // namespace tamzil::app::ui
