/* A library that a user preloads on their own: the probe looks for its symbol. */
int vorkel_test_user_preload = 1;
