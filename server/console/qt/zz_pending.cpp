// Dialogs still being built: they say so instead of opening.
#include "server/console/qt/console_services.h"
#include "server/console/qt/dialogs.h"
namespace voxal::console {
namespace {
void not_yet(QWidget* parent) { ShowTextMessage(parent, "This dialog is not available yet."); }
}  // namespace
void run_books_dialog(QWidget* parent) { not_yet(parent); }
void run_permissions_dialog(QWidget* parent) { not_yet(parent); }
void run_users_dialog(QWidget* parent) { not_yet(parent); }
void run_global_categories_dialog(QWidget* parent) { not_yet(parent); }
void run_book_categories_dialog(QWidget* parent) { not_yet(parent); }
}  // namespace voxal::console
