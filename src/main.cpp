// Process entry of the posts function.
int main() { return 0; }
