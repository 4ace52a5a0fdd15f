// The minidriver image is made of the driver library alone.
