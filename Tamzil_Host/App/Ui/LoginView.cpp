// LoginView: the button follows the typed texts and the service's progress; failures show in red.
#include "Tamzil_Host/App/Ui/LoginView.hpp"

#include "Tamzil_Host/App/Ui/PlainLabel.hpp"

#include "HostArtwork.hpp"
#include "Tamzil_Host/App/Ui/ArtworkPixmap.hpp"
#include "Tamzil_Host/App/Ui/UiThread.hpp"
#include "Tamzil_Host/Identity/AuthService.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <QVBoxLayout>

namespace tamzil::app::ui {

LoginView::LoginView(std::shared_ptr<identity::AuthService> auth, boost::asio::any_io_executor main,
                     ChangeNotifier& changed, QWidget* parent)
    : QWidget(parent), auth_(std::move(auth)), main_(std::move(main)), changed_(changed) {
    setFixedWidth(300);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);
    auto* logo = plainLabel(this);
    logo->setObjectName("logo");
    logo->setFixedSize(100, 80);
    logo->setPixmap(artworkPixmap(artwork::logo, QSize(100, 80)));
    layout->addWidget(logo, 0, Qt::AlignHCenter);
    auto* title = plainLabel("Sign in to Tamzil", this);
    title->setObjectName("title");
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    auto* fields = new QVBoxLayout();
    fields->setSpacing(8);
    email_ = new QLineEdit(this);
    email_->setObjectName("email");
    email_->setPlaceholderText("Email");
    email_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText);
    password_ = new QLineEdit(this);
    password_->setObjectName("password");
    password_->setPlaceholderText("Password");
    password_->setEchoMode(QLineEdit::Password);
    fields->addWidget(email_);
    fields->addWidget(password_);
    layout->addLayout(fields);
    error_ = plainLabel(this);
    error_->setObjectName("error");
    error_->setWordWrap(true);
    error_->setStyleSheet("color: red;");
    layout->addWidget(error_);
    signIn_ = new QPushButton("Sign in", this);
    signIn_->setObjectName("signIn");
    signIn_->setDefault(true);
    signIn_->setMinimumHeight(32);
    layout->addWidget(signIn_);

    connect(email_, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(password_, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(email_, &QLineEdit::returnPressed, this, [this] { signIn_->click(); });
    connect(password_, &QLineEdit::returnPressed, this, [this] { signIn_->click(); });
    connect(signIn_, &QPushButton::clicked, this, [this] { signIn(); });
    observer_ = changed_.add([this] { onUiThread(this, [this] { refresh(); }); });
    refresh();
}

LoginView::~LoginView() { changed_.remove(observer_); }

void LoginView::refresh() {
    const auto error = auth_->lastError();
    error_->setVisible(error.has_value());
    error_->setText(error ? QString::fromStdString(*error) : QString());
    // Not trimmed: a field holding only blanks counts as filled.
    signIn_->setEnabled(!auth_->isWorking() && !email_->text().isEmpty() && !password_->text().isEmpty());
}

void LoginView::signIn() {
    if (!signIn_->isEnabled()) return;
    boost::asio::co_spawn(main_, auth_->login(email_->text().toStdString(), password_->text().toStdString()),
                          boost::asio::detached);
}

}  // namespace tamzil::app::ui
