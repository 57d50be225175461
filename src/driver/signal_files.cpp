#include "driver/signal_files.hpp"
