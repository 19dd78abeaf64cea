#include "tavik_core/model/transcript_item.hpp"
#include <gtest/gtest.h>
