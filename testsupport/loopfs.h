// placeholder until the fixture lands
#pragma once
