#include "pkg/morvellanobserve/shellcmd/shellcmd_detail.h"
