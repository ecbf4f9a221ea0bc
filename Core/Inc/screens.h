// The two screens of the generator, drawn completely on every pass of the main loop.
#pragma once

void Show_DDS_Screen(void);
void Show_PWM_Screen(void);
