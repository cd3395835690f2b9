#include "relay/io/refresh_status.h"

platform::Notification WM_REFRESH_STATUS;
