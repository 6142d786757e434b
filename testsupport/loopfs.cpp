#include "loopfs.h"
