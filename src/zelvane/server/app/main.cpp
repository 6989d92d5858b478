// The Engine program ("GUI server").
int main() { return 0; }
