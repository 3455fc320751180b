#include "auth/tenant.h"
