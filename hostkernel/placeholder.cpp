namespace hk {}
