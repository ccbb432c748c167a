#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/handlers/testing/page_fixture.h"
