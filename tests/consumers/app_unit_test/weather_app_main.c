/* The weather app as shipped: the same code with the Linux platform. With no
 * server listening it registers (delivery goes on in the background) and
 * ends. */
#include "weather_app.h"

#include <stdio.h>

int main(void) {
    struct weather_app app;
    if (weather_app_start(&app, "2.9") != 0) return 1;
    puts("weather app: registered");
    return 0;
}
