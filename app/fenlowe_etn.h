#pragma once

#include <QMainWindow>
#include <memory>

namespace Ui {
class FenloweETN;
}

// The main window: the device-family tabs, the version line and the Help menu.
class FenloweETN : public QMainWindow
{
    Q_OBJECT

public:
    explicit FenloweETN(QWidget *parent = nullptr);
    ~FenloweETN() override;

private slots:
    void on_actionAbout_triggered();
    void on_actionHistory_triggered();

private:
    std::unique_ptr<Ui::FenloweETN> m_form;
};
