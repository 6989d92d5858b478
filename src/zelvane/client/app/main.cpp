// The Explorer program ("GUI client").
int main() { return 0; }
