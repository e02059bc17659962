#pragma once

/** How a decoder's run starts. */
struct DecoderStart
{
    /** Measure on into what the analyzer already holds when the format is the same
        (a reconnect); otherwise the first format found starts the analyzer afresh. */
    bool keepMeasurement = false;
    /** Seconds into the programme to start at (a recorded stream resumed after a failure);
        what comes before is not measured. */
    double startSeconds = 0.0;
};
